module @jit_constants attributes {mhlo.num_partitions = 1 : i32, mhlo.num_replicas = 1 : i32} {
  func.func public @main(%arg0: tensor<f32> {jax.arg_info = "V", jax.buffer_donor = true}) -> (tensor<f32> {jax.result_info = "result"}) {
    %cst = stablehlo.constant dense<0x7F800000> : tensor<f32>
    %cst_0 = stablehlo.constant dense<0xFF800000> : tensor<f32>
    %cst_1 = stablehlo.constant dense<0x3FB999999999999A> : tensor<f64>
    %cst_2 = stablehlo.constant dense<0x3C00> : tensor<f16>
    %cst_3 = stablehlo.constant dense<0x3FC0> : tensor<bf16>
    %c = stablehlo.constant dense<-3> : tensor<i32>
    %c_4 = stablehlo.constant dense<true> : tensor<i1>
    %c_5 = stablehlo.constant dense<0xFFFFFFFE> : tensor<i32>
    %cst_6 = stablehlo.constant dense<1.500000e-07> : tensor<f32>
    %cst_7 = stablehlo.constant dense<0.00999999977> : tensor<f32>
    %0 = stablehlo.add %arg0, %cst_6 : tensor<f32>
    return %0 : tensor<f32>
  }
}
